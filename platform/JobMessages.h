// Messages that the code running one job leaves for that job's log: why a reader refused a file, what a
// library complained about, why a save failed. Each thread collects into the capture it has installed, so
// nothing here touches process-wide state (wx's log target and its on/off switch are shared by every thread,
// and in the console front end every thread counts as wx's main thread).
#pragma once

#include <string>
#include <vector>

// Installs itself as the current thread's capture for its lifetime; captures nest, the innermost one
// collecting. Not to be shared with other threads.
class JobMessageCapture {
 public:
  JobMessageCapture();
  ~JobMessageCapture();
  JobMessageCapture(const JobMessageCapture&) = delete;
  JobMessageCapture& operator=(const JobMessageCapture&) = delete;

  // The messages collected so far, oldest first; the capture is empty afterwards.
  std::vector<std::string> Take();
  bool empty() const { return mMessages.empty(); }

 private:
  friend void ReportJobMessage(std::string text);

  JobMessageCapture* mOuter;
  std::vector<std::string> mMessages;
  int mDropped = 0;
};

// Hands a message (UTF-8, one line, no line break) to the current thread's capture. Without one it is
// dropped: a caller that wants to know installs a capture. A repeat of the last message is dropped, and a
// capture keeps at most a few dozen, so that a hostile file cannot flood a job's log.
void ReportJobMessage(std::string text);

// A job's failure whose cause the jobs running beside it may share: too many open files (the process's or the
// system's descriptors), no space left on the disk, or the disk quota. The code that meets such an error notes
// it on the thread that runs the job, whatever capture is installed, so that the pipeline can try the job again
// alone before it reports the failure; other errors are not noted.
void NoteJobShortage(int errorNumber);
// The shortage noted on this thread since the last call (its errno), 0 for none; the note is cleared.
int TakeJobShortage();

// The system's text for an error number, starting in lower case ("permission denied"), for messages that
// continue a sentence.
std::string SystemErrorText(int errorNumber);
