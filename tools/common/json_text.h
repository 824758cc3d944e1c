// Text in JSON output that need not be UTF-8: names from users' files and
// firmware images, paths, messages the image formats. The JSON library
// refuses such text with an exception; here it is carried over readably,
// and losslessly where it is a value of an object.
#pragma once

#include <algorithm>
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
// holds the original bytes; a member that is an array of strings gets a
// "name_hex" array beside it, the bytes of each bad string at its index and
// null elsewhere. Other strings (in nested arrays, member names) get the
// reading alone.
template <typename Json>
void MakeJsonSafe(Json &J) {
  auto Bad = [](const Json &V) {
    return V.is_string() && !IsUtf8(V.template get_ref<const std::string &>());
  };
  if (Bad(J)) {
    J = Utf8OrLatin1(J.template get_ref<const std::string &>());
  } else if (J.is_array()) {
    for (auto &E : J) MakeJsonSafe(E);
  } else if (J.is_object()) {
    std::vector<std::string> BadKeys, BadMembers;
    for (auto It = J.begin(); It != J.end(); ++It) {
      if (!IsUtf8(It.key())) BadKeys.push_back(It.key());
      const Json &V = It.value();
      if (Bad(V) || (V.is_array() && std::any_of(V.begin(), V.end(), Bad)))
        BadMembers.push_back(It.key());
    }
    for (const std::string &K : BadMembers) {
      Json &V = J[K];
      Json Hex;
      if (V.is_string()) {
        Hex = HexText(V.template get_ref<const std::string &>());
      } else {
        Hex = Json::array();
        for (const auto &E : V)
          Hex.push_back(Bad(E) ? Json(HexText(E.template get_ref<const std::string &>())) : Json());
      }
      J[(IsUtf8(K) ? K : Utf8OrLatin1(K)) + "_hex"] = std::move(Hex);
    }
    for (auto It = J.begin(); It != J.end(); ++It) MakeJsonSafe(It.value());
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
