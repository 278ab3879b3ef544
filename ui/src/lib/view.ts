export type View = 'notification' | 'main';

// Chosen once per page load: pop-ups open at "index.html?notification=true".
export function selectView(loc: { pathname: string; search: string }): View {
  if (loc.pathname === '/notification' || loc.search.includes('notification=true')) {
    return 'notification';
  }
  return 'main';
}
