import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import {
  AudioLines,
  BookOpen,
  ClipboardList,
  Info,
  Keyboard,
  Mic,
  Palette,
  Sparkles,
  Tag,
  X,
  type LucideIcon,
} from "lucide-react";
import { useI18n } from "../../i18n/i18n";
import { MIC_DEVICE_KEY, RecordingSettings, storeMicChoice, type AudioInput } from "../../library/RecordingSettings";
import { useDialogFocus } from "../dialogFocus";
import { readStored } from "../storage";
import type { UpdatesPanelProps } from "../updates/UpdatesPanel";
import { AboutSection, AppearanceSection, ShortcutsSection } from "./GeneralSections";
import { SectionHeader } from "./layout";
import { CoachSettingsSection } from "../../coach/CoachSettingsSection";
import type { CreditsSnapshot } from "../../transcription/credits";
import { SETTINGS_SECTIONS, type SettingsSectionId } from "./sections";
import { SummarySection, TitlesSection } from "../../writing/WritingSettings";
import { KeyStoreNotice } from "../../writing/KeyStoreNotice";

const ICONS: Record<SettingsSectionId, LucideIcon> = {
  transcription: AudioLines,
  coach: Sparkles,
  projects: BookOpen,
  resumen: ClipboardList,
  naming: Tag,
  recording: Mic,
  appearance: Palette,
  hotkeys: Keyboard,
  about: Info,
};

const KEY_SECTIONS = new Set<SettingsSectionId>(["transcription", "coach"]);

// Matches the leaving animation in settings.css.
const LEAVE_MS = 180;

export interface SettingsDialogProps {
  open: boolean;
  section: SettingsSectionId;
  onSectionChange: (section: SettingsSectionId) => void;
  onClose: () => void;
  version: string;
  /** What the About section's updates panel shows. */
  updates: UpdatesPanelProps;
  /** A capture is reserved or a recording runs. */
  captureInUse: boolean;
  onRunOnboarding?: () => void;
  /** The transcription section's content, drawn by the transcription feature. */
  transcription?: ReactNode;
  /** The wikis section's content: the knowledge workspace. */
  knowledge?: ReactNode;
  /** The cloud credits the Zazaduzud section shows for the cloud service. */
  coachCredits?: CreditsSnapshot;
}

/**
 * The settings dialog. It stays mounted while closed so that what it keeps
 * (the microphone choice, the audio inputs) lives as long as the main screen.
 */
export function SettingsDialog(props: SettingsDialogProps) {
  const { open } = props;
  const [inputs, setInputs] = useState<AudioInput[]>([]);
  const [micDeviceId, setMicDeviceId] = useState(() => readStored(MIC_DEVICE_KEY) ?? "");
  // Kept on screen for the leaving animation after `open` turns false.
  const [present, setPresent] = useState(open);
  if (open && !present) setPresent(true);

  useEffect(() => {
    if (open || !present) return;
    const timer = window.setTimeout(() => setPresent(false), LEAVE_MS);
    return () => window.clearTimeout(timer);
  }, [open, present]);

  // The inputs are asked for at every opening: devices come and go, and labels
  // appear once the microphone has been allowed.
  useEffect(() => {
    if (!open) return;
    let live = true;
    const devices = navigator.mediaDevices;
    if (!devices?.enumerateDevices) return;
    devices.enumerateDevices().then(
      (list) => {
        if (!live) return;
        setInputs(list.filter((d) => d.kind === "audioinput").map((d) => ({ deviceId: d.deviceId, label: d.label })));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [open]);

  const chooseMic = (deviceId: string) => {
    setMicDeviceId(deviceId);
    storeMicChoice(deviceId);
  };

  if (!present) return null;
  return createPortal(
    <OpenSettings {...props} leaving={!open} inputs={inputs} micDeviceId={micDeviceId} onMicChange={chooseMic} />,
    document.body,
  );
}

function OpenSettings({
  leaving,
  section,
  onSectionChange,
  onClose,
  version,
  updates,
  captureInUse,
  onRunOnboarding,
  transcription,
  knowledge,
  coachCredits,
  inputs,
  micDeviceId,
  onMicChange,
}: SettingsDialogProps & {
  leaving: boolean;
  inputs: AudioInput[];
  micDeviceId: string;
  onMicChange: (deviceId: string) => void;
}) {
  const { t } = useI18n();
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useId();

  // An overlay above the dialog (the palette, the model catalogue) answers its keys first.
  useDialogFocus(dialog, { active: !leaving, onEscape: onClose, initialFocus: () => dialog.current });

  const current = SETTINGS_SECTIONS.find((s) => s.id === section) ?? SETTINGS_SECTIONS[0];

  const content = () => {
    switch (section) {
      case "transcription":
        if (transcription) return transcription;
        return <SectionHeader title={t(current.label)} description={t("set.pending")} />;
      case "recording":
        return <RecordingSettings inputs={inputs} micDeviceId={micDeviceId} onMicChange={onMicChange} />;
      case "appearance":
        return (
          <AppearanceSection
            captureInUse={captureInUse}
            onRunOnboarding={
              onRunOnboarding &&
              (() => {
                onClose();
                onRunOnboarding();
              })
            }
          />
        );
      case "coach":
        // The local engine's panel at its foot serves the "local" service.
        return <CoachSettingsSection title={t(current.label)} credits={coachCredits} />;
      case "hotkeys":
        return <ShortcutsSection />;
      case "about":
        return <AboutSection version={version} updates={updates} />;
      case "resumen":
        return <SummarySection />;
      case "projects":
        if (knowledge) return knowledge;
        return <SectionHeader title={t(current.label)} description={t("set.pending")} />;
      case "naming":
        return <TitlesSection />;
      default:
        // Transcription, Zazaduzud, Wikis, Summary and Titles come with their features.
        return <SectionHeader title={t(current.label)} description={t("set.pending")} />;
    }
  };

  return (
    <div
      className="modal-backdrop settings-backdrop"
      data-state={leaving ? "closing" : "open"}
      aria-hidden={leaving || undefined}
      inert={leaving}
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
    >
      <div
        ref={dialog}
        className="settings-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
      >
        <nav className="settings-nav">
          <h2 id={titleId}>{t("set.title")}</h2>
          <ul>
            {SETTINGS_SECTIONS.map(({ id, label }) => {
              const Icon = ICONS[id];
              return (
                <li key={id}>
                  <button
                    type="button"
                    className="settings-nav-item"
                    aria-current={id === section ? "page" : undefined}
                    onClick={() => onSectionChange(id)}
                  >
                    <Icon size={15} aria-hidden />
                    {t(label)}
                  </button>
                </li>
              );
            })}
          </ul>
        </nav>
        <div className="settings-main">
          <button type="button" className="icon-button settings-close" aria-label={t("common.close")} onClick={onClose}>
            <X size={16} aria-hidden />
          </button>
          <section key={section} className="settings-content" aria-label={t(current.label)}>
            {/* The sections that hold keys say where keys go once the system key store is given up. */}
            {KEY_SECTIONS.has(section) && <KeyStoreNotice />}
            {content()}
          </section>
          <footer className="settings-foot">{t("set.escToClose")}</footer>
        </div>
      </div>
    </div>
  );
}
