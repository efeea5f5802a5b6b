-- Collects the ORF and ORI files among the selected photos and opens them in the converter, which queues
-- one conversion per file with its current settings.
local LrApplication = import "LrApplication"
local LrDialogs = import "LrDialogs"
local LrShell = import "LrShell"
local LrTasks = import "LrTasks"

local converterName = "Talvoren Q-Nexalith"

local function isOlympusRaw(path)
  local extension = string.lower(string.match(path, "%.([^.\\/]+)$") or "")
  return extension == "orf" or extension == "ori"
end

LrTasks.startAsyncTask(function()
  local catalog = LrApplication.activeCatalog()
  local files = {}
  for _, photo in ipairs(catalog:getTargetPhotos()) do
    local path = photo:getRawMetadata("path")
    if path and isOlympusRaw(path) then
      files[#files + 1] = path
    end
  end
  if #files == 0 then
    LrDialogs.message(converterName, "None of the selected photos is an Olympus raw file (ORF or ORI).", "info")
    return
  end
  LrShell.openFilesInApp(files, converterName)
end)
