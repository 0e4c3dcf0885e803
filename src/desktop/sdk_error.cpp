/*
 * Decides whether a desktop error is permanent and builds error records whose retryable flag is
 * derived from that decision.
 */
#include "desktop/sdk_error.h"

#include <utility>

namespace zeq::desktop {

bool is_non_retryable(const SdkError& error) {
    if (error.category == error_categories::kValidation) {
        return true;
    }
    // A listed code is permanent in any category; for example "FORBIDDEN" with category "runtime"
    // still returns true.
    static const char* const kPermanentCodes[] = {
        "APP_ID_REQUIRED",
        "APP_ID_MISMATCH",
        "EXECUTABLE_PATH_REQUIRED",
        "EXECUTABLE_PATH_NOT_ALLOWED",
        "DESKTOP_PROTOCOL_INCOMPATIBLE",
        "UNAUTHORIZED",
        "FORBIDDEN",
    };
    for (const char* code : kPermanentCodes) {
        if (error.code == code) {
            return true;
        }
    }
    return false;
}

SdkError make_sdk_error(std::string code, std::string message, std::string category) {
    SdkError error;
    error.code = std::move(code);
    error.message = std::move(message);
    error.category = std::move(category);
    // Derived after code and category are stored, since the check reads both of them.
    error.retryable = !is_non_retryable(error);
    return error;
}

SdkError make_channel_error(std::string message) {
    // Retryable: "channel" is not the validation category and this code is not in the permanent
    // list.
    return make_sdk_error(error_codes::kDesktopSessionRequired, std::move(message), error_categories::kChannel);
}

}  // namespace zeq::desktop
