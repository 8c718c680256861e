// The block hash that travels with every block beside its metadata pointer.
#pragma once

#include <string>
#include <string_view>

namespace tolm::bytes {

// `HashCID` of a text (as a rule a content id): the SHA-256 of its bytes as 64 lower-case hex
// characters. Cannot fail; safe from any thread.
std::string buildHashCID(std::string_view text);

}  // namespace tolm::bytes
