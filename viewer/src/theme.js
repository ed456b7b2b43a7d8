// Light or dark: chosen in the page (kept in the address as theme=dark or
// theme=light), else the system's preference (app.css).
const root = () => document.documentElement;

export function applyTheme(choice) {
  if (choice === 'dark' || choice === 'light') root().dataset.theme = choice;
  else delete root().dataset.theme;
}

// The theme shown now.
export function shownTheme() {
  const c = root().dataset.theme;
  if (c) return c;
  return window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}
