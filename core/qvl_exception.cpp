/*
 * Builds exception messages that end with the native error code, and keeps the code as a number
 * too.
 */
#include "core/qvl_exception.h"

#include <string>

namespace qvl {

namespace {
std::string WithCode(std::string text, int32_t code) {
    text += " - Native error: ";
    text += Format("%.5d", {code});
    return text;
}
} // namespace

EQVLException::EQVLException(int32_t NativeErrorCode, std::string_view ErrorMsg)
    : Exception(WithCode(std::string(ErrorMsg), NativeErrorCode)), FNativeError(NativeErrorCode) {}

EQVLException::EQVLException(int32_t NativeErrorCode, std::string_view ErrorMsg,
                             std::initializer_list<FormatArg> Args)
    : Exception(std::string()), FNativeError(NativeErrorCode) {
    // Formatting happens in the body, not in the base initializer, so that a failure can be caught
    // here and the raw message still gets its code.
    std::string text;
    try {
        text = Format(ErrorMsg, Args);
    } catch (...) {
        text = std::string(ErrorMsg) + " Arguments are invalid!";
    }
    FMessage = WithCode(std::move(text), NativeErrorCode);
}

} // namespace qvl
