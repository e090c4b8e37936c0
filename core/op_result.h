// Result of an operation that can fail with a message: `ok`, `value` (present and true on
// success) and the failure text (present on failure). The text is read through error(); the
// field is called error_text because a member cannot share the method's name.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace rer {

struct OpResult {
    bool ok = false;
    std::optional<bool> value;
    std::optional<std::string> error_text;

    static OpResult success() { return OpResult{true, true, std::nullopt}; }
    static OpResult failure(std::string message) { return OpResult{false, std::nullopt, std::move(message)}; }

    // The failure message. Asked of a successful result it throws std::runtime_error
    // with the message "error on success".
    const std::string& error() const {
        if (ok || !error_text) throw std::runtime_error("error on success");
        return *error_text;
    }
};

}  // namespace rer
