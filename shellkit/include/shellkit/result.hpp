// Fallible operations return Result<T>: the value, or an Error whose text is exactly what
// reaches standard error, a file or a page. The first error ends a chain and is handed up
// unchanged.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace shellkit {

struct Error {
    std::string text;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error{std::move(text)});
}

}  // namespace shellkit

// Evaluates a Result expression; on error returns it from the enclosing function, otherwise
// yields the value. Uses a statement expression, which both GCC and Clang support.
#define SK_TRY(...)                                                          \
    ({                                                                       \
        auto sk_try_result_ = (__VA_ARGS__);                                 \
        if (!sk_try_result_) return std::unexpected(sk_try_result_.error()); \
        std::move(sk_try_result_).value();                                   \
    })

// The same for Result<void>.
#define SK_TRY_VOID(...)                                                     \
    do {                                                                     \
        auto sk_try_result_ = (__VA_ARGS__);                                 \
        if (!sk_try_result_) return std::unexpected(sk_try_result_.error()); \
    } while (0)
