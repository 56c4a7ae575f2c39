// The page until the chart workspace arrives: the product name and the
// outcome of one live command (the stored workspace).

import { PRODUCT_NAME } from './identity';
import { readRejection, type Bridge } from '../bridge';

function isStringMap(value: unknown): value is Record<string, string> {
  return (
    value !== null &&
    typeof value === 'object' &&
    !Array.isArray(value) &&
    Object.values(value).every((item) => typeof item === 'string')
  );
}

export async function renderScaffold(root: HTMLElement, bridge: Bridge): Promise<void> {
  const doc = root.ownerDocument;
  const title = doc.createElement('h1');
  title.className = 'product-name';
  title.textContent = PRODUCT_NAME;
  const status = doc.createElement('p');
  status.id = 'workspace-status';
  status.className = 'workspace-status loading';
  status.setAttribute('role', 'status');
  status.textContent = '正在读取工作区…';
  root.replaceChildren(title, status);

  try {
    const state = await bridge.invoke('workspace_state_load');
    if (!isStringMap(state)) throw { code: 'workspace_unexpected_reply', message: '工作区应答格式不正确' };
    const count = Object.keys(state).length;
    status.className = 'workspace-status ready';
    status.dataset.count = String(count);
    status.textContent = `工作区已读取：${count} 项设置`;
  } catch (reason) {
    const { code, message } = readRejection(reason);
    status.className = 'workspace-status error';
    if (code !== null) status.dataset.code = code;
    status.textContent = `工作区读取失败：${message}`;
  }
}
