// Files: offers with their size text, a replaced offer, names shown as text,
// outcomes, sending a file, and the pause banner.

import assert from 'node:assert/strict';
import { pageTest, startStream } from './harness.js';

const offerText = (page) => page.text('file-offer-text');

pageTest('size text of an offer', async (page) => {
  for (const [size, text] of [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [10 * 1048576 + 52429, '10.1 MB'],
    [1073741824, '1.00 GB'],
    [5368709120, '5.00 GB'],
  ]) {
    await page.emit('file-offer', { id: `f${size}`, name: 'a.txt', size, mime: 'text/plain' });
    assert.equal(await offerText(page), `Teknisyen size "a.txt" (${text}) dosyasını göndermek istiyor.`, `size ${size}`);
  }
});

pageTest('an offer shows the dialog, focuses "Kabul et" and accepts by id', async (page) => {
  await page.emit('file-offer', { id: 'o-1', name: 'report.pdf', size: 2048, mime: 'application/pdf' });
  assert.ok(await page.displayed('#file-offer-dialog'));
  assert.equal(await page.focusedId(), 'file-offer-accept');
  await page.clearCalls();
  await page.page.click('#file-offer-accept');
  await page.settled();
  assert.equal(await page.displayed('#file-offer-dialog'), false);
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [['accept_file', { id: 'o-1' }]]);
});

pageTest('a newer offer replaces the shown one; the older gets no answer', async (page) => {
  await page.emit('file-offer', { id: 'old', name: 'old.txt', size: 1, mime: 'text/plain' });
  await page.emit('file-offer', { id: 'new', name: 'new.txt', size: 2, mime: 'text/plain' });
  assert.equal(await offerText(page), 'Teknisyen size "new.txt" (2 B) dosyasını göndermek istiyor.');
  await page.clearCalls();
  await page.page.click('#file-offer-reject');
  await page.settled();
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [['reject_file', { id: 'new' }]]);
  assert.equal(await page.displayed('#file-offer-dialog'), false);
});

pageTest('an empty offer id is still answered', async (page) => {
  await page.emit('file-offer', { id: '', name: 'x', size: 1, mime: 'text/plain' });
  await page.page.click('#file-offer-accept');
  await page.settled();
  assert.deepEqual((await page.commands('accept_file')).map((c) => c.args), [{ id: '' }]);
});

pageTest('file names and paths are shown literally', async (page) => {
  const name = '<img src=x onerror=alert(1)>';
  await page.emit('file-offer', { id: 'x', name, size: 10, mime: 'image/png' });
  assert.equal(await offerText(page), `Teknisyen size "${name}" (10 B) dosyasını göndermek istiyor.`);
  await page.emit('file-failed', { name, reason: 'checksum' });
  assert.deepEqual(await page.status(), { text: `"${name}" dosyası alınamadı.`, state: 'error' });
  await page.emit('file-received', { path: `/home/p/Downloads/Morvik/${name}` });
  assert.deepEqual(await page.status(), {
    text: `Dosya alındı: /home/p/Downloads/Morvik/${name}`,
    state: 'success',
  });
  assert.equal(await page.page.evaluate(() => document.querySelectorAll('img').length), 2, 'only the two icons');
});

pageTest('bidirectional controls in names are shown as code points', async (page) => {
  // U+202E turns "fdp.exe" into what reads as "exe.pdf".
  const name = 'report\u202Efdp.exe \u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069';
  const shown =
    'report[U+202E]fdp.exe [U+200E][U+200F][U+202A][U+202B][U+202C][U+202D][U+2066][U+2067][U+2068][U+2069]';
  await page.emit('file-offer', { id: 'b', name, size: 10, mime: 'application/octet-stream' });
  assert.equal(await offerText(page), `Teknisyen size "${shown}" (10 B) dosyasını göndermek istiyor.`);
  await page.emit('file-failed', { name, reason: 'checksum' });
  assert.equal((await page.status()).text, `"${shown}" dosyası alınamadı.`);
  await page.emit('file-received', { path: `/home/p/Downloads/Morvik/${name}` });
  assert.equal((await page.status()).text, `Dosya alındı: /home/p/Downloads/Morvik/${shown}`);
  // Their neighbours are ordinary text.
  await page.emit('file-offer', { id: 'c', name: 'a\u200Db\u202F.txt', size: 1, mime: 'text/plain' });
  assert.equal(await offerText(page), 'Teknisyen size "a\u200Db\u202F.txt" (1 B) dosyasını göndermek istiyor.');
});

pageTest('a failed acceptance shows its text; a failed rejection is ignored', async (page) => {
  await page.set('accept_file', { error: 'file transfer not active' });
  await page.set('reject_file', { error: 'file transfer not active' });
  await page.emit('file-offer', { id: 'a', name: 'a', size: 1, mime: 'x' });
  await page.page.click('#file-offer-accept');
  await page.settled();
  assert.deepEqual(await page.status(), { text: 'Dosya kabul edilemedi.', state: 'error' });

  await page.emit('code-assigned', { code: '1', expiresInSec: 60 });
  await page.emit('file-offer', { id: 'b', name: 'b', size: 1, mime: 'x' });
  await page.page.click('#file-offer-reject');
  await page.settled();
  assert.deepEqual(await page.status(), { text: 'Teknisyenin bağlanması bekleniyor…', state: 'waiting' });
});

pageTest('sending a file, and its failure', async (page) => {
  await startStream(page);
  await page.clearCalls();
  await page.page.click('#send-file-btn');
  await page.settled();
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [['pick_and_send_file', {}]]);
  assert.equal((await page.status()).text, 'Ekranınız paylaşılıyor.');

  await page.set('pick_and_send_file', { error: 'no file selected' });
  await page.page.click('#send-file-btn');
  await page.settled();
  assert.deepEqual(await page.status(), { text: 'Dosya gönderilemedi.', state: 'error' });
});

pageTest('the pause banner follows "input-paused-changed", also without a stream', async (page) => {
  await page.emit('input-paused-changed', { paused: true });
  assert.ok(await page.displayed('#pause-banner'));
  assert.equal(
    await page.page.evaluate(() => document.getElementById('pause-banner').textContent.trim()),
    'Uzaktan kontrol duraklatıldı — sürdürmek için Ctrl+Alt+Pause',
  );
  await page.emit('input-paused-changed', { paused: false });
  assert.equal(await page.displayed('#pause-banner'), false);

  await startStream(page);
  await page.emit('input-paused-changed', { paused: true });
  await page.emit('streaming-failed', { reason: 'capture' });
  assert.equal(await page.displayed('#pause-banner'), false, 'resetting the streaming view hides it');
});
