// A turn of the page's event loop between the heavy steps of a run (a
// history window's check and copy, then the batch's copy and post), so no
// step joins the next in one long task that holds up input and painting.
// A message task, not a timer: it is not clamped, and fake timers in tests
// leave it alone.

export function nextPageTurn(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}
