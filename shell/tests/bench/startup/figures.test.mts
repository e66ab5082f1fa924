// The parts of the benchmark whose mistakes would print wrong figures without failing:
// reading /proc, the memory definition, medians and ratios.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { parseStat, privateAnonymousKiB, pssKiB, roleOf } from './processes.mjs';
import { median, ratioTables, roundRatios, type RoundFigures } from './report.mjs';
import { memoryByMapping, parseMarks } from './breakdown.mjs';

function mapping(header: string, fields: Record<string, number>): string {
  const lines = [header];
  for (const [name, kib] of Object.entries(fields)) lines.push(`${name}:${' '.repeat(Math.max(1, 16 - name.length))}${kib} kB`);
  lines.push('VmFlags: rd wr mr mw me ac sd');
  return lines.join('\n');
}

test('private anonymous memory counts, per mapping, the smaller of anonymous and private pages', () => {
  const cases: Array<{ name: string; fields: Record<string, number>; expected: number }> = [
    { name: 'heap, all private', fields: { Private_Clean: 0, Private_Dirty: 400, Anonymous: 400 }, expected: 400 },
    // After fork the child still shares 300 kB of the parent's anonymous pages.
    { name: 'anonymous, partly shared with a parent', fields: { Private_Clean: 20, Private_Dirty: 80, Anonymous: 400 }, expected: 100 },
    { name: 'library text, private but file-backed', fields: { Private_Clean: 900, Private_Dirty: 0, Anonymous: 0 }, expected: 0 },
    // Copy-on-write pages of a file mapping become anonymous.
    { name: 'relocated data of a library', fields: { Private_Clean: 4, Private_Dirty: 12, Anonymous: 12 }, expected: 12 },
    { name: 'shared memory', fields: { Shared_Dirty: 2048, Private_Clean: 0, Private_Dirty: 0, Anonymous: 0 }, expected: 0 },
  ];
  for (const { name, fields, expected } of cases) {
    const text = mapping('7f0000000000-7f0000100000 rw-p 00000000 00:00 0', { Size: 1024, Rss: 512, ...fields });
    assert.equal(privateAnonymousKiB(text), expected, name);
  }
  const all = cases
    .map(({ fields }, i) => mapping(`7f00000${i}0000-7f00000${i}1000 rw-p 00000000 00:00 0 `, fields))
    .join('\n');
  assert.equal(privateAnonymousKiB(all), 400 + 100 + 0 + 12 + 0, 'summed over mappings');
});

test('the header line of a mapping that names a file does not end the previous mapping early', () => {
  const text = [
    mapping('55d0a0000000-55d0a0021000 rw-p 00000000 00:00 0                          [heap]', { Private_Dirty: 132, Anonymous: 132 }),
    mapping('7f1a2b000000-7f1a2b010000 r--p 00000000 08:01 1234   /usr/lib/x86_64-linux-gnu/libglib-2.0.so.0', {
      Private_Clean: 64,
      Anonymous: 0,
    }),
  ].join('\n');
  assert.equal(privateAnonymousKiB(text), 132);
});

test('PSS comes from the rollup', () => {
  assert.equal(pssKiB('55d0a0000000-7ffd1c5fe000 ---p 00000000 00:00 0  [rollup]\nRss:  90000 kB\nPss:  61234 kB\nPss_Anon: 2 kB\n'), 61234);
  assert.equal(pssKiB('Rss: 1 kB\n'), undefined);
});

test('stat lines with blanks and parentheses in the command name', () => {
  assert.deepEqual(parseStat('4242 (WebKitWebProces) S 4200 4200 1 0 -1'), { comm: 'WebKitWebProces', state: 'S', ppid: 4200 });
  assert.deepEqual(parseStat('77 (a (b) c) Z 1 77 77 0 -1'), { comm: 'a (b) c', state: 'Z', ppid: 1 });
  assert.equal(parseStat('garbage'), undefined);
});

test('Chromium process roles, from plain and rewritten command lines', () => {
  const table: Array<[string, string | undefined]> = [
    ['/usr/lib/chromium/chromium\0--type=renderer\0--lang=en-US\0', 'renderer'],
    ['/usr/lib/chromium/chromium --type=utility --utility-sub-type=network.mojom.NetworkService --lang=en-US', 'utility: NetworkService'],
    ['/usr/lib/chromium/chromium --type=gpu-process --field-trial-handle=1', 'gpu-process'],
    ['/usr/lib/chromium/chromium\0--app=http://localhost:8797/\0', undefined],
    ['', undefined],
  ];
  for (const [cmdline, role] of table) assert.equal(roleOf(cmdline), role, cmdline);
});

test('medians of odd and even counts', () => {
  assert.equal(median([5, 1, 3]), 3);
  assert.equal(median([4, 1, 3, 2]), 2.5);
  assert.equal(median([]), undefined);
});

test('ratios pair each program with the floor of the same round and skip failed runs', () => {
  const rounds: RoundFigures[] = [
    { round: 1, figures: { shell: { healthMs: 90 }, floor: { healthMs: 100 }, chromium: { healthMs: 150 } } },
    { round: 2, figures: { shell: { healthMs: 200 }, floor: { healthMs: 400 }, chromium: {} } },
    { round: 3, figures: { shell: { healthMs: 50 }, floor: {}, chromium: { healthMs: 60 } } },
  ];
  assert.deepEqual(roundRatios(rounds, 'shell', 'healthMs'), [0.9, 0.5, undefined]);
  assert.deepEqual(roundRatios(rounds, 'chromium', 'healthMs'), [1.5, undefined, undefined]);
  const labels = [
    { key: 'floor' as const, label: 'floor' },
    { key: 'shell' as const, label: 'shell' },
    { key: 'chromium' as const, label: 'chromium' },
  ];
  const lines = ratioTables(rounds, labels);
  const shellLine = lines.find((line) => line.trimStart().startsWith('shell/floor'));
  assert.equal(shellLine?.trim().split(/\s+/).join(' '), 'shell/floor 0.90 0.50 - 0.70');
  assert.ok(lines.includes('  shell: median ratio 0.70, target <= 1.05: within target'), lines.join('\n'));
  assert.ok(!lines.some((line) => line.trimStart().startsWith('floor/')), 'no ratio of the floor to itself');
  // The lock request has no floor figure to divide by, so it gets no ratio table.
  assert.ok(!lines.some((line) => line.includes('lock request')), 'no ratio table for the lock request');
  for (const line of lines) assert.ok(line.length <= 100, `wider than 100 columns: ${line}`);
});

test('start-up marks are read as ms since exec, the first of each name, whatever else the program wrote', () => {
  const execNs = 5_000_000_000n;
  const output = [
    'Gtk-Message: some noise',
    'timing-mark main 5012500000 1767500000000000000',
    'timing-mark first-draw 5100000000',
    'timing-mark main 5200000000 1767500000000000000',
    'not timing-mark gtk 5300000000',
  ].join('\n');
  assert.deepEqual(parseMarks(output, execNs), { main: 12.5, 'first-draw': 100 });
});

test('memory by mapping groups by file name or kernel name and counts anonymous memory as the total does', () => {
  const text = [
    mapping('7f0000000000-7f0000100000 r-xp 00000000 08:01 42 /usr/lib/x86_64-linux-gnu/libcrypto.so.3', { Pss: 500, Private_Clean: 500, Anonymous: 0 }),
    mapping('7f0000100000-7f0000110000 rw-p 00100000 08:01 42 /usr/lib/x86_64-linux-gnu/libcrypto.so.3', { Pss: 64, Private_Dirty: 64, Anonymous: 60 }),
    mapping('7f0000200000-7f0000300000 rw-p 00000000 00:00 0 ', { Pss: 300, Private_Dirty: 100, Anonymous: 400 }),
    mapping('7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]', { Pss: 20, Private_Dirty: 20, Anonymous: 20 }),
    mapping('55d000000000-55d000100000 rw-p 00000000 00:00 0                          [heap]', { Pss: 900, Private_Dirty: 900, Anonymous: 900 }),
  ].join('\n');
  const byMapping = memoryByMapping(text);
  assert.deepEqual(byMapping, {
    'libcrypto.so.3': { pssKiB: 564, anonKiB: 60 },
    '[anonymous]': { pssKiB: 300, anonKiB: 100 },
    '[stack]': { pssKiB: 20, anonKiB: 20 },
    '[heap]': { pssKiB: 900, anonKiB: 900 },
  });
  const anonTotal = Object.values(byMapping).reduce((sum, m) => sum + m.anonKiB, 0);
  assert.equal(anonTotal, privateAnonymousKiB(text));
});
