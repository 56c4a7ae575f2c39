// The overview lines of an approval shown in the chat page. Until the
// drawing tools exist there is no change set to describe, so the overview
// names the tool that asks; its input is shown in full under the details.

import type { ApprovalView } from '../capabilities/mcp_server';

export function describeDrawingBatch(approval: ApprovalView, _locale: 'zh-CN' | 'en-US'): string[] {
  return [approval.toolId];
}
