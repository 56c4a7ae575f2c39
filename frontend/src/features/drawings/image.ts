// The chart as a PNG: downloaded (the web view saves it into Downloads) or
// copied to the clipboard, falling back to the download when copying is
// not allowed.

import { drawingMessages as m } from './messages';

/** How long the object address of a download stays valid. */
const RELEASE_MS = 1000;

export interface ImageHost {
  doc: Document;
  screenshot(): HTMLCanvasElement;
  instrumentCode(): string;
  resolution(): string;
  toast(text: string): void;
}

function png(canvas: HTMLCanvasElement): Promise<Blob | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob((blob) => resolve(blob), 'image/png');
    } catch {
      resolve(null);
    }
  });
}

export function imageFileName(code: string, resolution: string): string {
  return `Corvane-${code}-${resolution}.png`;
}

function download(host: ImageHost, blob: Blob): void {
  const view = host.doc.defaultView!;
  const url = view.URL.createObjectURL(blob);
  const link = host.doc.createElement('a');
  link.href = url;
  link.download = imageFileName(host.instrumentCode(), host.resolution());
  host.doc.body.append(link);
  link.click();
  link.remove();
  view.setTimeout(() => view.URL.revokeObjectURL(url), RELEASE_MS);
}

export async function saveChartImage(host: ImageHost, canvas = host.screenshot()): Promise<void> {
  const blob = await png(canvas);
  if (blob === null) {
    host.toast(m.imageFailed);
    return;
  }
  download(host, blob);
  host.toast(m.pngSaved);
}

export async function copyChartImage(host: ImageHost): Promise<void> {
  const blob = await png(host.screenshot());
  if (blob === null) {
    host.toast(m.imageFailed);
    return;
  }
  const view = host.doc.defaultView as (Window & typeof globalThis) | null;
  const clipboard = view?.navigator.clipboard;
  try {
    if (clipboard?.write === undefined || view?.ClipboardItem === undefined) throw new Error('no clipboard');
    await clipboard.write([new view.ClipboardItem({ 'image/png': blob })]);
    host.toast(m.chartCopied);
  } catch {
    download(host, blob);
    host.toast(m.clipboardRefused);
  }
}
