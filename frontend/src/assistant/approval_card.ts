// The card of a call waiting for the user's approval, the same in the MCP
// section and in the chat page: the tool, then what approving applies as
// the tool's own record describes it (a save's final folder and name, every
// drawing operation), else the call's input; "allow" and "deny" buttons.
// Client and model text is written with textContent, in elements the page
// translator leaves alone.

import type { ApprovalView } from '../capabilities/mcp_server';
import { saveFileApprovalLines } from '../capabilities/result/result_file';
import { drawingApprovalText } from '../capabilities/drawings/describe';
import { translator } from '../i18n/translate';
import { assistantMessages as m, localized } from './messages';

/** The lines a card shows for a tool's input (the indicator install card), or null for the input itself. */
export type ApprovalInputLines = (toolId: string, input: unknown) => string[] | null;

function shownText(approval: ApprovalView, english: boolean, inputLines: ApprovalInputLines): string {
  const translate = english ? translator('en-US') : (text: string) => text;
  if (approval.toolId === 'cv.result.save_file') {
    // A save the tool cannot plan is refused before any card; the raw input is never shown as if it were the plan.
    return saveFileApprovalLines(approval.applies, translate)?.join('\n') ?? JSON.stringify(approval.input, null, 2);
  }
  const drawing = drawingApprovalText(approval, english);
  if (drawing !== null) return `${drawing}\n\n${JSON.stringify(approval.applies ?? approval.input, null, 2)}`;
  return inputLines(approval.toolId, approval.input)?.map(translate).join('\n') ?? JSON.stringify(approval.input, null, 2);
}

export function approvalCard(
  doc: Document,
  approval: ApprovalView,
  decide: (yes: boolean) => void,
  inputLines: ApprovalInputLines = () => null,
): HTMLElement {
  const t = (text: string) => localized(doc, text);
  const text = (tag: 'p' | 'code' | 'pre', className: string, value: string) => {
    const node = doc.createElement(tag);
    node.className = className;
    node.textContent = value;
    return node;
  };
  const box = doc.createElement('section');
  box.className = 'ai-approval';
  box.dataset.approvalId = approval.id;
  const english = doc.documentElement.lang === 'en-US';
  const shown = text('pre', 'ai-external-text ai-approval-input', shownText(approval, english, inputLines));
  const actions = doc.createElement('div');
  actions.className = 'ai-actions';
  for (const [decision, label, yes] of [
    ['allow', m.approvalAllow, true],
    ['deny', m.approvalDeny, false],
  ] as const) {
    const control = doc.createElement('button');
    control.type = 'button';
    control.textContent = t(label);
    control.dataset.decision = decision;
    if (yes) control.className = 'primary';
    control.addEventListener('click', () => decide(yes));
    actions.append(control);
  }
  box.append(text('p', 'ai-approval-title', t(m.approvalTitle)), text('code', 'ai-external-text', approval.toolId), shown, actions);
  return box;
}
