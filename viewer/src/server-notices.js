// What the server counts and the page should say although no panel shows
// it, read from /api/stats (polled with the recording's line).
const $ = (id) => document.getElementById(id);
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export class ServerNotices {
  constructor() {
    // The count of messages sent to the HTTP port when the banner was closed:
    // it comes back when more arrive.
    this.wrongPortDismissed = 0;
    this.wrongPortCount = 0;
    $('wrong-port-close').addEventListener('click', () => {
      this.wrongPortDismissed = this.wrongPortCount;
      $('wrong-port').hidden = true;
    });
  }

  update(stats) {
    if (!stats || typeof stats !== 'object') return;
    this.latePieces(stats.pieces?.refused?.late);
    this.wrongPort(stats.http?.refused?.protocol_message, stats.http?.protocol_port);
  }

  // Messages in the display protocol sent to this page's port: the sender
  // saw no error (the server closes such connections unread), so every open
  // page says it, with the port to use.
  wrongPort(n, port) {
    const banner = $('wrong-port');
    if (!(Number.isInteger(n) && n > 0)) {
      banner.hidden = true;
      return;
    }
    this.wrongPortCount = n;
    if (n <= this.wrongPortDismissed) return;
    const here = location.port || (location.protocol === 'https:' ? '443' : '80');
    const use = Number.isInteger(port) && port > 0 ? `Senders use the protocol port: DAXOPORT=${port}.` : 'Senders use the protocol port (--listen), not this one.';
    $('wrong-port-text').textContent =
      `${plural(n, 'message', 'messages')} in the display protocol came to this page's HTTP port ${here} and ${n === 1 ? 'was' : 'were'} refused: ` +
      `nothing of ${n === 1 ? 'it' : 'them'} is shown. ${use}`;
    banner.hidden = false;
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
