// Text in JSON output that need not be UTF-8: names from users' files and
// firmware images, paths, messages the image formats. The JSON library
// refuses such text with an exception; here it is carried over readably,
// and losslessly where it is a value of an object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pulsetrail {

// True when Text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsUtf8(std::string_view Text);

// Text with its well-formed UTF-8 kept and every other byte read as
// Latin-1 (0xE9 becomes U+00E9), so that it prints as \u00e9 in escaped JSON.
std::string Utf8OrLatin1(std::string_view Text);

// The bytes as upper-case hex digits, two a byte.
std::string HexText(std::string_view Bytes);

// Makes every string in J safe to dump. A member "name" whose text is not
// UTF-8 becomes its Utf8OrLatin1 reading, and a member "name_hex" beside it
// holds the original bytes; strings in arrays and member names that are not
// UTF-8 get the reading alone.
template <typename Json>
void MakeJsonSafe(Json &J) {
  if (J.is_string()) {
    const auto &S = J.template get_ref<const std::string &>();
    if (!IsUtf8(S)) J = Utf8OrLatin1(S);
  } else if (J.is_array()) {
    for (auto &E : J) MakeJsonSafe(E);
  } else if (J.is_object()) {
    std::vector<std::string> BadKeys;
    std::vector<std::string> BadValues;
    for (auto It = J.begin(); It != J.end(); ++It) {
      if (!IsUtf8(It.key())) BadKeys.push_back(It.key());
      if (It.value().is_string() && !IsUtf8(It.value().template get_ref<const std::string &>())) {
        BadValues.push_back(It.key());
      } else {
        MakeJsonSafe(It.value());
      }
    }
    for (const std::string &K : BadValues) {
      const std::string Raw = J[K].template get<std::string>();
      J[K] = Utf8OrLatin1(Raw);
      J[(IsUtf8(K) ? K : Utf8OrLatin1(K)) + "_hex"] = HexText(Raw);
    }
    for (const std::string &K : BadKeys) {
      Json V = std::move(J[K]);
      J.erase(K);
      J[Utf8OrLatin1(K)] = std::move(V);
    }
  }
}

// J dumped as the tools print it (two-space indent), made safe first.
template <typename Json>
std::string JsonText(Json J) {
  MakeJsonSafe(J);
  return J.dump(2);
}

}  // namespace pulsetrail
