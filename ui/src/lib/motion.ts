// The theme's motion stops while the window is hidden (to the tray, or
// minimised): `page-hidden` on the root pauses every animation (index.css).
export function followPageVisibility(doc: Document = document): () => void {
  const apply = () => doc.documentElement.classList.toggle('page-hidden', doc.hidden);
  apply();
  doc.addEventListener('visibilitychange', apply);
  return () => doc.removeEventListener('visibilitychange', apply);
}
