/*
 * Builds the DNG layer's exception and the function that raises it. The constructor keeps the code
 * and a copy of the message, with a null message treated as empty. It fills the text that what()
 * returns with the message, or with the code's name from dng_error_name when there is no message.
 * Throw_dng_error joins the message and sub-message before constructing the exception, and
 * replaces the code when silent is set.
 */
#include "dngkit/dng_exceptions.h"

dng_exception::dng_exception(dng_error_code code, const char* message)
    : fErrorCode(code), fMessage(message != nullptr ? message : "") {
  // fWhat is a member, so the pointer that what() hands out stays valid for as long as the
  // exception exists.
  fWhat = fMessage.empty() ? dng_error_name(code) : fMessage;
}

dng_exception::~dng_exception() = default;

const char* dng_exception::what() const noexcept { return fWhat.c_str(); }

std::string dng_error_name(dng_error_code code) {
  switch (code) {
    case dng_error_none: return "dng_error_none";
    case dng_error_unknown: return "dng_error_unknown";
    case dng_error_not_yet_implemented: return "dng_error_not_yet_implemented";
    case dng_error_silent: return "dng_error_silent";
    case dng_error_user_canceled: return "dng_error_user_canceled";
    case dng_error_host_insufficient: return "dng_error_host_insufficient";
    case dng_error_memory: return "dng_error_memory";
    case dng_error_bad_format: return "dng_error_bad_format";
    case dng_error_matrix_math: return "dng_error_matrix_math";
    case dng_error_open_file: return "dng_error_open_file";
    case dng_error_read_file: return "dng_error_read_file";
    case dng_error_write_file: return "dng_error_write_file";
    case dng_error_end_of_file: return "dng_error_end_of_file";
    case dng_error_file_is_damaged: return "dng_error_file_is_damaged";
    case dng_error_image_too_big_dng: return "dng_error_image_too_big_dng";
    case dng_error_image_too_big_tiff: return "dng_error_image_too_big_tiff";
    case dng_error_unsupported_dng: return "dng_error_unsupported_dng";
    case dng_error_overflow: return "dng_error_overflow";
    // An unknown code gets its number in parentheses, e.g. 42 gives "dng_error_(42)".
    default: return "dng_error_(" + std::to_string(code) + ")";
  }
}

void Throw_dng_error(dng_error_code code, const char* message, const char* subMessage, bool silent) {
  if (silent) code = dng_error_silent;
  // Only a non-empty sub-message is joined: message "Read" with sub-message "short" gives "Read:
  // short", and a null or empty message gives just "short".
  if (subMessage != nullptr && subMessage[0] != '\0') {
    std::string text = message != nullptr ? message : "";
    if (!text.empty()) text += ": ";
    text += subMessage;
    // The constructor copies the text into fMessage, so passing the local string's c_str() here is
    // enough.
    throw dng_exception(code, text.c_str());
  }
  throw dng_exception(code, message);
}
