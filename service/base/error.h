#pragma once
// Failures are values: an operation returns its value or an Error whose text is what gets logged.
#include <expected>
#include <string>
#include <utility>

namespace base {

struct Error {
    std::string text;
    Error() = default;
    explicit Error(std::string t) : text(std::move(t)) {}
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace base
