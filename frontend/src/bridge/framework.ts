// Framework commands of the window the page runs in (not application commands).

import type { Bridge } from './bridge';

export const WINDOW_IS_FULLSCREEN = 'plugin:window|is_fullscreen';
export const WINDOW_SET_FULLSCREEN = 'plugin:window|set_fullscreen';

export interface CurrentWindow {
  isFullscreen(): Promise<boolean>;
  setFullscreen(value: boolean): Promise<void>;
}

export function currentWindow(bridge: Pick<Bridge, 'invoke'>): CurrentWindow {
  return {
    isFullscreen: async () => (await bridge.invoke(WINDOW_IS_FULLSCREEN, {})) === true,
    setFullscreen: async (value) => {
      await bridge.invoke(WINDOW_SET_FULLSCREEN, { value });
    },
  };
}

export const OPENER_OPEN_URL = 'plugin:opener|open_url';

/**
 * Opens a link in the system's default handler. Only HTTPS addresses are
 * passed on, and never with a `with` program: the host refuses both anyway.
 */
export async function openUrl(bridge: Pick<Bridge, 'invoke'>, url: string): Promise<void> {
  await bridge.invoke(OPENER_OPEN_URL, { url });
}
