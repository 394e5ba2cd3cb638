import frame from "./groups/frame";
import library from "./groups/library";
import folders from "./groups/folders";
import playback from "./groups/playback";
import titlebar from "./groups/titlebar";
import widget from "./groups/widget";
import settings from "./groups/settings";
import recordingSettings from "./groups/recordingSettings";
import updates from "./groups/updates";
import recording from "./groups/recording";
import engine from "./groups/engine";
import writing from "./groups/writing";
import transcription from "./groups/transcription";
import knowledge from "./groups/knowledge";
import assistant from "./groups/assistant";
import coach from "./groups/coach";
import onboarding from "./groups/onboarding";
import serviceNotices from "./groups/serviceNotices";
import services from "./groups/services";

export type Locale = "en" | "es";

/** One area's texts in both languages; every key must exist in both. */
export interface TextGroup {
  en: Record<string, string>;
  es: Record<string, string>;
}

const groups: TextGroup[] = [frame, titlebar, widget, library, folders, playback, settings, recordingSettings, updates, recording, engine, writing, transcription, knowledge, assistant, coach, onboarding, serviceNotices, services];

function merge(locale: Locale): Record<string, string> {
  return Object.assign({}, ...groups.map((g) => g[locale])) as Record<string, string>;
}

export const dictionary: Record<Locale, Record<string, string>> = {
  en: merge("en"),
  es: merge("es"),
};

export const textGroups: readonly TextGroup[] = groups;
