import { useCallback, useState } from "react";

/** The dialog's sections in navigation order; callers open the dialog at one by its id. */
export const SETTINGS_SECTIONS = [
  { id: "transcription", label: "set.nav.transcription" },
  { id: "coach", label: "set.nav.coach" },
  { id: "projects", label: "set.nav.projects" },
  { id: "resumen", label: "set.nav.summary" },
  { id: "naming", label: "set.nav.naming" },
  { id: "recording", label: "set.nav.recording" },
  { id: "appearance", label: "set.nav.appearance" },
  { id: "hotkeys", label: "set.nav.hotkeys" },
  { id: "about", label: "set.nav.about" },
] as const;

export type SettingsSectionId = (typeof SETTINGS_SECTIONS)[number]["id"];

/**
 * Whether the settings dialog is open and which section it shows. The section
 * outlives the dialog, so opening without one shows the section seen last.
 */
export function useSettingsDialogState() {
  const [open, setOpen] = useState(false);
  const [section, setSection] = useState<SettingsSectionId>("transcription");
  const show = useCallback((at?: SettingsSectionId) => {
    if (at) setSection(at);
    setOpen(true);
  }, []);
  const close = useCallback(() => setOpen(false), []);
  return { open, section, setSection, show, close };
}
