// Entry of the page: installs the bridge, tells native it is ready, draws the page.

import './styles/app.css';
import { bridge } from './bridge';
import { renderScaffold } from './app/scaffold';
import { PRODUCT_NAME } from './app/identity';

const pageBridge = bridge();
pageBridge.announceReady().catch((reason: unknown) => {
  console.warn('bridge.ready_failed', { reason: String((reason as { code?: unknown })?.code ?? reason) });
});

document.title = PRODUCT_NAME;
const root = document.getElementById('app');
if (root !== null) {
  void renderScaffold(root, pageBridge);
}
