// What the server counts and the page should say although no panel shows
// it, read from /api/stats (polled with the recording's line).
const $ = (id) => document.getElementById(id);
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export class ServerNotices {
  // Pieces the server refused because their frame was already published:
  // a line in the top bar with the count.
  update(stats) {
    if (!stats || typeof stats !== 'object') return;
    this.latePieces(stats.pieces?.refused?.late);
  }

  latePieces(n) {
    const line = $('late-pieces');
    if (!line) return;
    line.hidden = !(Number.isInteger(n) && n > 0);
    if (line.hidden) return;
    line.textContent = `${plural(n, 'late piece', 'late pieces')} refused`;
    line.title =
      'Pieces of frames the server had already published were refused: a rank slower than the ' +
      "server's --piece-timeout, or a run sent again with time stamps the server has already seen. " +
      "The server's standard error names the objects.";
  }
}
