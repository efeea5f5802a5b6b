// The exception of the DNG layer: a numeric error code and an optional message.
#pragma once

#include <exception>
#include <string>

#include "dngkit/dng_errors.h"

class dng_exception : public std::exception {
 public:
  explicit dng_exception(dng_error_code code, const char* message = nullptr);
  ~dng_exception() override;

  dng_error_code ErrorCode() const { return fErrorCode; }
  // The message given when the error was raised; empty when there was none.
  const std::string& Message() const { return fMessage; }
  // The message, or the name of the code when there is no message.
  const char* what() const noexcept override;

 private:
  dng_error_code fErrorCode;
  std::string fMessage;
  std::string fWhat;
};

// The name of an error code ("dng_error_read_file"), or "dng_error_(code)" for an unknown one.
std::string dng_error_name(dng_error_code code);

// Raises a dng_exception. The sub-message, when given, is appended to the message after ": ". A silent
// error is raised with dng_error_silent whatever the code.
[[noreturn]] void Throw_dng_error(dng_error_code code, const char* message = nullptr,
                                  const char* subMessage = nullptr, bool silent = false);

[[noreturn]] inline void ThrowProgramError(const char* m = nullptr) { Throw_dng_error(dng_error_unknown, m); }
[[noreturn]] inline void ThrowOverflow(const char* m = nullptr) { Throw_dng_error(dng_error_overflow, m); }
[[noreturn]] inline void ThrowNotYetImplemented(const char* m = nullptr) {
  Throw_dng_error(dng_error_not_yet_implemented, m);
}
[[noreturn]] inline void ThrowSilentError() { Throw_dng_error(dng_error_silent); }
[[noreturn]] inline void ThrowUserCanceled() { Throw_dng_error(dng_error_user_canceled); }
[[noreturn]] inline void ThrowMemoryFull(const char* m = nullptr) { Throw_dng_error(dng_error_memory, m); }
[[noreturn]] inline void ThrowBadFormat(const char* m = nullptr) { Throw_dng_error(dng_error_bad_format, m); }
[[noreturn]] inline void ThrowMatrixMath(const char* m = nullptr) { Throw_dng_error(dng_error_matrix_math, m); }
[[noreturn]] inline void ThrowOpenFile(const char* m = nullptr) { Throw_dng_error(dng_error_open_file, m); }
[[noreturn]] inline void ThrowReadFile(const char* m = nullptr) { Throw_dng_error(dng_error_read_file, m); }
[[noreturn]] inline void ThrowWriteFile(const char* m = nullptr) { Throw_dng_error(dng_error_write_file, m); }
[[noreturn]] inline void ThrowEndOfFile(const char* m = nullptr) { Throw_dng_error(dng_error_end_of_file, m); }
[[noreturn]] inline void ThrowFileIsDamaged(const char* m = nullptr) {
  Throw_dng_error(dng_error_file_is_damaged, m);
}
[[noreturn]] inline void ThrowImageTooBigDNG(const char* m = nullptr) {
  Throw_dng_error(dng_error_image_too_big_dng, m);
}
