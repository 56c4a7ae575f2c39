// Whether the user holds a pointer down on the chart (panning, scaling or
// dragging a drawing): from a press on the chart stage until the next
// release, cancel or window blur. The capability tools refuse to move the
// chart meanwhile. Capture phase, so that no handler below can hide a press
// or a release.

export function trackChartPointer(stage: HTMLElement, view: Window, state: { chartPointerDown: boolean }): void {
  const release = () => {
    state.chartPointerDown = false;
  };
  stage.addEventListener('pointerdown', () => {
    state.chartPointerDown = true;
  }, { capture: true });
  view.addEventListener('pointerup', release, { capture: true });
  view.addEventListener('pointercancel', release, { capture: true });
  view.addEventListener('blur', release, { capture: true });
}
