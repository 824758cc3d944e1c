// A stand-in for the debug channel that remembers each message it is given
// and where in the simulated platform's access log it arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace channeltest {

struct Message {
  uint32_t ErrorLevel;
  std::string Format;
  size_t LogPosition;  // accesses recorded before the message
};

std::vector<Message> &Messages();

}  // namespace channeltest
