-- Talvoren Q-Nexalith: hands the selected Olympus raw files to the converter from Lightroom's
-- "Plug-In Extras" items (File and Library menus).
return {
  LrSdkVersion = 4.0,
  LrSdkMinimumVersion = 4.0,
  LrToolkitIdentifier = "example.talvoren-digital.qnexalith",
  LrPluginName = "Talvoren Q-Nexalith",
  LrPluginInfoUrl = "https://www.talvoren-digital.example/",

  LrExportMenuItems = {
    { title = "Convert to DNG with Talvoren Q-Nexalith", file = "SendToConverter.lua" },
  },
  LrLibraryMenuItems = {
    { title = "Convert to DNG with Talvoren Q-Nexalith", file = "SendToConverter.lua" },
  },

  VERSION = { major = 1, minor = 0, revision = 0 },
}
