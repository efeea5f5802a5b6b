// The raw file reader on a whole file.
#include "fuzz/harness/FuzzHarnesses.h"

#include <wx/string.h>

#include "fuzz/harness/FuzzInputFile.h"
#include "fuzz/harness/FuzzXmpEdits.h"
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
  ReadRawFile(wxString::FromUTF8(file.path()), &context,
              {.copyMakerNote = true, .buildXmp = toolkitReady, .xmp = EveryXmpEdit()});
  FreeRawImageContext(&context);
}
