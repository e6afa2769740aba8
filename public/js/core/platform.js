// Which system the page runs on, for the words and paths the user reads. The web view
// and a browser on Linux both say so in navigator.platform.
export function isLinuxPlatform() {
  const platform = typeof navigator !== 'undefined' ? navigator.platform || '' : '';
  return /linux/i.test(platform);
}

// A path joined with the separator its folder already uses (a Windows folder keeps its
// backslashes; a folder showing neither takes this system's).
export function joinPath(folder, name) {
  const dir = String(folder ?? '');
  if (!dir) return String(name);
  let sep = isLinuxPlatform() ? '/' : '\\';
  if (dir.includes('/')) sep = '/';
  else if (dir.includes('\\')) sep = '\\';
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}
