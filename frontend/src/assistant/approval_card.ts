// The card of a call waiting for the user's approval, the same in the chat
// page and in the MCP section: an overview of what approving applies, in
// the words of the tool's own record (every drawing operation, a save's
// final folder and name, the data source, task or watchlist entries by
// their names), the whole approval under "查看完整操作", and the buttons
// "确认应用" and "拒绝". The MCP section heads the card with the client's
// tool. Client and model text is written with textContent, in elements the
// page translator leaves alone.

import type { ApprovalView } from '../capabilities/mcp_server';
import { saveFileApprovalLines } from '../capabilities/result/result_file';
import { DRAWING_WRITE_TOOLS, describeDrawingBatch } from '../capabilities/drawings/describe';
import { watchlistApprovalLines } from '../capabilities/watchlist/watchlist_tools';
import { translator } from '../i18n/translate';
import { taskApprovalLines } from '../tasks/tools/tools';
import { dataApprovalLines } from '../user-data/tools/data_tools';
import { assistantMessages as m, localized } from './messages';

/** The lines a card shows for a tool's input (the indicator install card), or null for the input itself. */
export type ApprovalInputLines = (toolId: string, input: unknown) => string[] | null;

export interface ApprovalCardOptions {
  inputLines?: ApprovalInputLines;
  /** Heads the card with "等待允许" and the tool's id (the MCP section, where clients name their tools). */
  toolHeading?: boolean;
}

/** The families whose cards are written from the tool's record of what approving changes. */
const RECORD_LINES: ReadonlyArray<(toolId: string, applies: unknown, locale: string) => string[] | null> = [
  dataApprovalLines,
  taskApprovalLines,
  watchlistApprovalLines,
];

/** The overview lines of an approval in the page's language. */
function approvalOverview(approval: ApprovalView, locale: string, inputLines: ApprovalInputLines = () => null): string[] {
  const translate = translator(locale);
  if (approval.toolId === 'cv.result.save_file') {
    // A save the tool cannot plan is refused before any card; the raw input is never shown as if it were the plan.
    return saveFileApprovalLines(approval.applies, translate) ?? [JSON.stringify(approval.input, null, 2)];
  }
  if (DRAWING_WRITE_TOOLS.includes(approval.toolId)) return describeDrawingBatch(approval, locale === 'en-US');
  for (const lines of RECORD_LINES) {
    const described = lines(approval.toolId, approval.applies, locale);
    if (described !== null) return described;
  }
  return inputLines(approval.toolId, approval.input)?.map(translate) ?? [JSON.stringify(approval.input, null, 2)];
}

export function approvalCard(doc: Document, approval: ApprovalView, decide: (yes: boolean) => void, options: ApprovalCardOptions = {}): HTMLElement {
  const t = (text: string) => localized(doc, text);
  const node = <K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text: string) => {
    const made = doc.createElement(tag);
    if (className !== '') made.className = className;
    made.textContent = text;
    return made;
  };
  const box = doc.createElement('section');
  box.className = 'ai-approval';
  box.dataset.approvalId = approval.id;
  if (options.toolHeading === true) {
    box.append(node('p', 'ai-approval-title', t(m.approvalTitle)), node('code', 'ai-external-text', approval.toolId));
  }
  const overview = approvalOverview(approval, doc.documentElement.lang, options.inputLines);
  const details = doc.createElement('details');
  details.append(node('summary', '', t(m.approvalDetails)), node('pre', 'ai-external-text', JSON.stringify(approval, null, 2)));
  const actions = doc.createElement('div');
  actions.className = 'ai-actions';
  for (const [action, label, yes] of [
    ['approve', m.approvalApprove, true],
    ['deny', m.approvalDeny, false],
  ] as const) {
    const control = node('button', yes ? 'primary' : '', t(label));
    control.type = 'button';
    control.dataset.apiAction = action;
    control.addEventListener('click', () => decide(yes));
    actions.append(control);
  }
  box.append(node('p', 'ai-external-text ai-approval-overview', overview.join('\n')), details, actions);
  return box;
}
