#pragma once
// The qualified name of a function (ns::Class::fn) from the text a compiler gives for it:
// std::source_location::function_name() is the full signature on GCC and clang
// ("void storage::uploadSciImg(const fileUplaod&)") and on MSVC carries the calling convention
// too ("void __cdecl storage::uploadSciImg(const struct fileUplaod &)").
#include <string>
#include <string_view>

namespace base {

// Without return type, calling convention, parameters, qualifiers and template bindings. A lambda
// is named by the function it is written in. A text that is not a signature comes back unchanged.
std::string qualifiedName(std::string_view signature);

}  // namespace base
