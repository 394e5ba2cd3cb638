/** The executive prompt the summary feature starts from; {placeholders} are filled per recording. */
export const DEFAULT_SUMMARY_TEMPLATE = `Act as a chief of staff who is an expert at synthesizing meetings. Below is the raw transcript of a meeting recorded with Parlova. Your job is to produce a clear, actionable EXECUTIVE REPORT written in the same language as the transcript (translate the section headings below into that language too).

## Context
- Title: {title}
- Date: {date}
- Duration: {duration}

## Required structure (use exactly these headings in markdown)

### TL;DR (max 3 bullets)
What someone who was not there needs to know in 20 seconds.

### Decisions made
List of concrete decisions, with an owner if one appears.

### Next steps (action items)
Markdown table with columns: **Action** · **Owner** · **Deadline** · **Status**. If a value is missing, write "—".

### Topics discussed
Group by theme, 1-3 sentences per block. Reference the owner or quote literally when it adds value.

### Risks / blockers
Things that could derail what was agreed, with a mitigation proposal if one was given.

### Open questions
Unresolved doubts that someone should answer.

### Key mentions
Names of people, companies, products, metrics or relevant dates.

## Rules
- Language: the same as the transcript.
- Do not invent anything. If something does not appear or is ambiguous, mark it "Not mentioned".
- Be brief. Each bullet, one line.
- Do not philosophize or give opinions. Executive and operational.
- If you detect several speakers (SP 0, SP 1…), attribute actions whenever possible.

## Transcript

\`\`\`
{transcript}
\`\`\`
`;
