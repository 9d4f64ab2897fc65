// Base exception of the system and the run-time errors that checked arithmetic and
// index checks raise.
#pragma once

#include <exception>
#include <string>

namespace qvl {

// The general exception: a message text that users and logs see.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string message) { FMessage = std::move(message); }
    const char* what() const noexcept override { return FMessage.c_str(); }

protected:
    std::string FMessage;
};

#define QVL_RUNTIME_ERROR(Name, Base, DefaultText)                                                 \
    class Name : public Base {                                                                     \
    public:                                                                                        \
        Name() : Base(DefaultText) {}                                                              \
        explicit Name(std::string message) : Base(std::move(message)) {}                           \
    };

QVL_RUNTIME_ERROR(ERangeError, Exception, "Range check error")
QVL_RUNTIME_ERROR(EIntOverflow, Exception, "Integer overflow")
QVL_RUNTIME_ERROR(EDivByZero, Exception, "Division by zero")
QVL_RUNTIME_ERROR(EZeroDivide, Exception, "Floating point division by zero")
QVL_RUNTIME_ERROR(EInvalidOp, Exception, "Invalid floating point operation")
QVL_RUNTIME_ERROR(EOverflow, Exception, "Floating point overflow")
QVL_RUNTIME_ERROR(EUnderflow, Exception, "Floating point underflow")
QVL_RUNTIME_ERROR(EConvertError, Exception, "Conversion error")
QVL_RUNTIME_ERROR(EInvalidCast, Exception, "Invalid class typecast")
QVL_RUNTIME_ERROR(EDatabaseError, Exception, "Database error")
QVL_RUNTIME_ERROR(EOutOfMemory, Exception, "Out of memory")
QVL_RUNTIME_ERROR(EAssertionFailed, Exception, "Assertion failed")
QVL_RUNTIME_ERROR(EStreamError, Exception, "Stream error")
QVL_RUNTIME_ERROR(EFOpenError, EStreamError, "Cannot open file")
QVL_RUNTIME_ERROR(EFCreateError, EStreamError, "Cannot create file")
QVL_RUNTIME_ERROR(EReadError, EStreamError, "Stream read error")
QVL_RUNTIME_ERROR(EWriteError, EStreamError, "Stream write error")

#undef QVL_RUNTIME_ERROR

// Runs Step and swallows whatever it raises: clean-up on paths that already fail, and work
// whose failure must not hide an earlier one.
template <typename TStep> void Quietly(TStep Step) noexcept {
    try {
        Step();
    } catch (...) {
    }
}

} // namespace qvl
