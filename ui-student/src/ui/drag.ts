// Drag and drop on pointer events, so it works with a finger as well as a mouse (the HTML
// drag events do not fire for touch on many phones). Drop targets carry data-drop.

const START_DISTANCE = 5;

export function makeDraggable(
  handle: HTMLElement,
  source: HTMLElement,
  onDrop: (target: HTMLElement, x: number, y: number) => void,
): void {
  handle.classList.add("drag-handle");
  let start: { x: number; y: number; id: number } | null = null;
  let ghost: HTMLElement | null = null;
  let over: HTMLElement | null = null;

  const targetAt = (x: number, y: number): HTMLElement | null => {
    const hit = document.elementFromPoint(x, y);
    return hit instanceof HTMLElement ? hit.closest<HTMLElement>("[data-drop]") : null;
  };

  const finish = () => {
    ghost?.remove();
    ghost = null;
    over?.classList.remove("drop-over");
    over = null;
    source.classList.remove("dragging");
    start = null;
  };

  handle.addEventListener("pointerdown", (ev) => {
    if (ev.button !== 0) return;
    if ((ev.target as HTMLElement).closest("select, button, input, textarea")) return;
    start = { x: ev.clientX, y: ev.clientY, id: ev.pointerId };
    try {
      handle.setPointerCapture(ev.pointerId);
    } catch {
      // Some synthetic pointers cannot be captured; moves still reach the handle mostly.
    }
  });

  handle.addEventListener("pointermove", (ev) => {
    if (!start || ev.pointerId !== start.id) return;
    if (!ghost) {
      if (Math.hypot(ev.clientX - start.x, ev.clientY - start.y) < START_DISTANCE) return;
      const rect = source.getBoundingClientRect();
      ghost = source.cloneNode(true) as HTMLElement;
      ghost.removeAttribute("data-testid");
      ghost.querySelectorAll("[data-testid]").forEach((n) => n.removeAttribute("data-testid"));
      ghost.classList.add("drag-ghost");
      ghost.style.width = `${rect.width}px`;
      document.body.appendChild(ghost);
      source.classList.add("dragging");
    }
    ghost.style.left = `${ev.clientX}px`;
    ghost.style.top = `${ev.clientY}px`;
    const target = targetAt(ev.clientX, ev.clientY);
    if (target !== over) {
      over?.classList.remove("drop-over");
      target?.classList.add("drop-over");
      over = target;
    }
  });

  handle.addEventListener("pointerup", (ev) => {
    if (!start || ev.pointerId !== start.id) return;
    const dragged = ghost !== null;
    finish();
    if (!dragged) return;
    const target = targetAt(ev.clientX, ev.clientY);
    if (target) onDrop(target, ev.clientX, ev.clientY);
  });

  handle.addEventListener("pointercancel", finish);
}
