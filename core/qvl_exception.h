// The one exception class of the system's own code: a message from the message table and the
// native error code of the place that raised it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/exception.h"
#include "platform/format.h"

namespace qvl {

class EQVLException : public Exception {
public:
    // The message is taken as it stands: placeholders in it are not formatted.
    EQVLException(int32_t NativeErrorCode, std::string_view ErrorMsg);
    // The message is formatted with Args; when they do not match, the text is the message
    // followed by " Arguments are invalid!". Never raises.
    EQVLException(int32_t NativeErrorCode, std::string_view ErrorMsg,
                  std::initializer_list<FormatArg> Args);

    int32_t NativeError() const noexcept { return FNativeError; }

private:
    int32_t FNativeError;
};

// A table lock that could not be had within the lock wait, with the code of the place that
// asked for it. Layers that turn other failures into codes of their own (a record that cannot
// be read, a source that cannot be opened) pass it on as it is, so that the caller learns of
// the lock on every path.
class EQVLLockRefused : public EQVLException {
public:
    using EQVLException::EQVLException;
};

} // namespace qvl
