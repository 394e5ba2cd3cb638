import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { t } from "../i18n/i18n";

// A task list's box is a mark to read, not a control: a disabled checkbox without a label
// would be announced as an unnamed form field. The dialog around it follows the language.
function TaskMark({ checked }: { checked: boolean }) {
  return (
    <span className="summary-task-mark" role="img" data-checked={checked || undefined} aria-label={t(checked ? "sum.taskDone" : "sum.taskOpen")}>
      {checked ? "☑" : "☐"}
    </span>
  );
}

// Links in a summary are shown, never followed: the text came from a model.
const components: Components = {
  a: ({ children }) => <span className="summary-link">{children}</span>,
  img: ({ alt }) => <span>{alt}</span>,
  input: ({ type, checked }) => (type === "checkbox" ? <TaskMark checked={Boolean(checked)} /> : null),
};

/**
 * A summary's Markdown as elements: headings, lists, tables, bold and code.
 * Raw HTML in the text is dropped, never injected.
 */
export function SummaryMarkdown({ text }: { text: string }) {
  return (
    <div className="summary-markdown">
      <Markdown remarkPlugins={[remarkGfm]} skipHtml components={components}>
        {text}
      </Markdown>
    </div>
  );
}
