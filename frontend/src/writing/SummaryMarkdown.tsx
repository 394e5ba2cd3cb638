import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

// Links in a summary are shown, never followed: the text came from a model.
const components: Components = {
  a: ({ children }) => <span className="summary-link">{children}</span>,
  img: ({ alt }) => <span>{alt}</span>,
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
