// The Settings page, the screen of the view `settings`.
export { SettingsPage } from "./SettingsPage";
