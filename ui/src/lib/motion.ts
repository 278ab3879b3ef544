// The theme's motion stops while the window is hidden (to the tray, or
// minimised): `page-hidden` on the root pauses every animation (index.css).
export function followPageVisibility(doc: Document = document): () => void {
  const apply = () => doc.documentElement.classList.toggle('page-hidden', doc.hidden);
  apply();
  doc.addEventListener('visibilitychange', apply);
  return () => doc.removeEventListener('visibilitychange', apply);
}

// The stepped animations change the picture only on their beat, and share
// it while they share a start: one started later (the welcome's dot shown
// again by a new chat) would repaint the window on a beat of its own. So an
// endless animation takes the start of those already running.
export function keepOnTheBeat(doc: Document = document): () => void {
  const endless = (a: Animation) => a.playState === 'running' && a.effect?.getTiming().iterations === Infinity;
  const onStart = (e: Event) => {
    const el = e.target;
    if (!(el instanceof Element) || typeof el.getAnimations !== 'function') return;
    const own = el.getAnimations().filter(endless);
    if (own.length === 0) return;
    const beat = doc.getAnimations().find((a) => endless(a) && !own.includes(a))?.startTime;
    if (beat === null || beat === undefined) return;
    for (const a of own) a.startTime = beat;
  };
  doc.addEventListener('animationstart', onStart);
  return () => doc.removeEventListener('animationstart', onStart);
}
