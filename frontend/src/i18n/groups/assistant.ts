import type { TextGroup } from "../dictionary";

// The folder assistant: the suggested project banner, the organise dialog and its setting.
const group: TextGroup = {
  en: {
    "fd.suggestion": "Suggested project",
    "fd.suggestMove": "Move here",
    "fd.suggestCreate": "Create and move",
    "fd.suggestDismiss": "Dismiss",
    "fd.suggestNewLabel": "New: {path}",
    "fd.autoFiled": "Moved to {path}",
    "fd.autoSetting": "Sort recordings into projects automatically",
    "fd.autoSettingHint":
      "After transcribing, the assistant picks a project and moves the recording there. When off, it only suggests one and waits for you.",
    "fd.autoSettingAria": "Sort recordings into projects automatically",
    "fd.assistant": "Organize with the assistant",
    "fd.assistantPlaceholder": "e.g. Move the Acme recordings to Clients/Acme",
    "fd.assistantAria": "Tell the assistant how to organize your recordings",
    "fd.assistantRun": "Organize",
    "fd.assistantIntro": "Describe how to sort your recordings. The assistant creates projects and moves recordings for you.",
    "fd.assistantBusy": "Working…",
    "fd.assistantNeedsAi": "Turn on the Zazaduzud in Settings to organize with the assistant.",
    "fd.assistantDone": "Done. Nothing needed changing.",
    "fd.assistantChanged": "Done. Your projects and recordings were updated.",
  },
  es: {
    "fd.suggestion": "Proyecto sugerido",
    "fd.suggestMove": "Mover aquí",
    "fd.suggestCreate": "Crear y mover",
    "fd.suggestDismiss": "Descartar",
    "fd.suggestNewLabel": "Nuevo: {path}",
    "fd.autoFiled": "Movida a {path}",
    "fd.autoSetting": "Ordenar las grabaciones en proyectos automáticamente",
    "fd.autoSettingHint":
      "Tras transcribir, el asistente elige un proyecto y mueve la grabación allí. Si está desactivado, solo lo sugiere y espera tu confirmación.",
    "fd.autoSettingAria": "Ordenar las grabaciones en proyectos automáticamente",
    "fd.assistant": "Organizar con el asistente",
    "fd.assistantPlaceholder": "p. ej., Mueve las grabaciones de Acme a Clientes/Acme",
    "fd.assistantAria": "Dile al asistente cómo organizar tus grabaciones",
    "fd.assistantRun": "Organizar",
    "fd.assistantIntro": "Describe cómo quieres ordenar tus grabaciones. El asistente crea los proyectos y mueve las grabaciones por ti.",
    "fd.assistantBusy": "Trabajando…",
    "fd.assistantNeedsAi": "Activa el Zazaduzud en Ajustes para organizar con el asistente.",
    "fd.assistantDone": "Hecho. No hacía falta cambiar nada.",
    "fd.assistantChanged": "Hecho. Tus proyectos y grabaciones se han actualizado.",
  },
};

export default group;
