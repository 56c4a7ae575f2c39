// A later task of the page's event loop, for heavy work split into steps (a
// history window's check and copy, a large io result's checks) so that no
// step joins the next in one long task that holds up input and painting.
// A message task, not a timer: timers are clamped when nested and throttled
// while the page is hidden, and fake timers in tests leave it alone.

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
