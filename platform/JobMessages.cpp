// Per-thread message captures.
#include "platform/JobMessages.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kMaxMessages = 32;

thread_local JobMessageCapture* tCurrent = nullptr;
thread_local int tShortage = 0;

}  // namespace

JobMessageCapture::JobMessageCapture() : mOuter(tCurrent) { tCurrent = this; }

JobMessageCapture::~JobMessageCapture() { tCurrent = mOuter; }

std::vector<std::string> JobMessageCapture::Take() {
  std::vector<std::string> taken;
  taken.swap(mMessages);
  if (mDropped > 0) taken.push_back(std::to_string(mDropped) + " more messages left out");
  mDropped = 0;
  return taken;
}

void NoteJobShortage(int errorNumber) {
  if (errorNumber == EMFILE || errorNumber == ENFILE || errorNumber == ENOSPC || errorNumber == EDQUOT) {
    tShortage = errorNumber;
  }
}

int TakeJobShortage() {
  const int shortage = tShortage;
  tShortage = 0;
  return shortage;
}

void ReportJobMessage(std::string text) {
  JobMessageCapture* capture = tCurrent;
  if (capture == nullptr || text.empty()) return;
  // One line each: the log shows every message on a line of its own after the job's prefix.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (!capture->mMessages.empty() && capture->mMessages.back() == text) return;
  if (capture->mMessages.size() >= kMaxMessages) {
    ++capture->mDropped;
    return;
  }
  capture->mMessages.push_back(std::move(text));
}

std::string SystemErrorText(int errorNumber) {
  char buffer[256];
  // The GNU strerror_r, which returns the text (in the buffer or a static string).
  std::string text = strerror_r(errorNumber, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
