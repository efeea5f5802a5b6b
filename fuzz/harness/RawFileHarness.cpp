// The raw file reader on a whole file.
#include "fuzz/harness/FuzzHarnesses.h"

#include <wx/string.h>

#include "fuzz/harness/FuzzInputFile.h"
#include "platform/JobMessages.h"
#include "raw/OutputXmp.h"
#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"

void FuzzRawFile(const uint8_t* data, size_t size) {
  static const bool toolkitReady = InitializeXmpToolkit();
  FuzzInputFile file(data, size);
  if (!file.ok()) return;
  JobMessageCapture messages;  // the reasons are not looked at, but must not go anywhere else
  RawImageContext context;
  const wxString none;
  const wxString keywords = "fuzz,input";
  ReadRawFile(wxString::FromUTF8(file.path()), &context, toolkitReady, true, true, &none, &none, true, true, true,
              &keywords, true, true, true, true, true, true, true, true);
  FreeRawImageContext(&context);
}
