// Splits heavy page work on large io results into separate tasks, so that
// checking and copying a 1 MiB read never holds the page for one long task.
// A message channel, not a timer: timers are clamped when nested and
// throttled while the page is hidden.

/** Resolves in a later task of the page's event loop. */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}
