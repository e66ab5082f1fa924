// The four programs compared, and the fresh profile each run gets.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export type ProgramKey = 'floor' | 'shell' | 'minibrowser' | 'chromium';

export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
export const CHROMIUM = '/usr/bin/chromium';

export interface Profile {
  dir: string;
  chromiumDir: string;
  env: Record<string, string>;
}

export interface Program {
  key: ProgramKey;
  label: string;
  executable: string;
  args(url: string, profile: Profile): string[];
  // Set for this program only, on top of the session's environment.
  env?: Record<string, string>;
  // Writes start-up marks (TAVRO_TIMING_MARKS=1) and has its memory broken down by mapping.
  marks?: boolean;
}

const MARKS = { TAVRO_TIMING_MARKS: '1' };

// The one GPU setting both the shell and the floor take from the machine: without a
// render node the floor applies the two settings the shell applies there.
function floorEnvironment(machineHasGpu: boolean): Record<string, string> {
  return machineHasGpu ? {} : { FLOOR_NO_GPU: '1' };
}

export function hasRenderNode(driDir = '/dev/dri'): boolean {
  let entries: string[];
  try {
    entries = fs.readdirSync(driDir);
  } catch {
    return false;
  }
  return entries
    .filter((name) => name.startsWith('renderD'))
    .some((name) => {
      try {
        fs.accessSync(path.join(driDir, name), fs.constants.R_OK | fs.constants.W_OK);
        return true;
      } catch {
        return false;
      }
    });
}

export function programs(shellExecutable: string, floorExecutable: string, machineHasGpu: boolean): Program[] {
  return [
    // The least a WebKitGTK client can do; it asks the server for /api/health by the same
    // name the shell was built for.
    {
      key: 'floor',
      label: 'floor',
      executable: floorExecutable,
      args: (url) => [new URL(url).origin],
      env: { ...floorEnvironment(machineHasGpu), ...MARKS },
      marks: true,
    },
    // The shell takes no arguments: it loads its embedded client, which calls the origin it was built for.
    { key: 'shell', label: 'shell', executable: shellExecutable, args: () => [], env: MARKS, marks: true },
    // Just the URL: nothing that changes what MiniBrowser does.
    { key: 'minibrowser', label: 'MiniBrowser', executable: MINIBROWSER, args: (url) => [url] },
    {
      key: 'chromium',
      label: 'chromium',
      executable: CHROMIUM,
      // Only what a fresh profile, running as root and a quiet network need; GPU
      // settings stay at their defaults.
      args: (url, profile) => [
        `--app=${url}`,
        `--user-data-dir=${profile.chromiumDir}`,
        '--no-first-run',
        '--no-default-browser-check',
        '--no-sandbox',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--password-store=basic',
      ],
    },
  ];
}

export interface SharedCache {
  name: string;
  path: string;
}

// The user's real cache directory, where machine-wide caches live on a used machine.
export function realCacheDir(): string {
  const configured = process.env.XDG_CACHE_HOME;
  return configured !== undefined && path.isAbsolute(configured) ? configured : path.join(os.homedir(), '.cache');
}

// Caches a used machine has warm whatever the profile: linked into every fresh cache
// directory, so each program finds them where it looks by default.
const SHARED_CACHE_DIRS: Array<{ name: string; dir: string }> = [
  { name: 'GStreamer registry', dir: 'gstreamer-1.0' },
  { name: 'Mesa shader cache', dir: 'mesa_shader_cache' },
  { name: 'fontconfig (user part)', dir: 'fontconfig' },
];

export function sharedCaches(): SharedCache[] {
  const real = realCacheDir();
  return SHARED_CACHE_DIRS.map(({ name, dir }) => ({ name, path: path.join(real, dir) }));
}

export function createProfile(parent: string, marker: string): Profile {
  const dir = fs.mkdtempSync(path.join(parent, 'profile-'));
  const cache = path.join(dir, 'cache');
  for (const sub of ['config', 'data', 'state', 'cache', 'chromium']) fs.mkdirSync(path.join(dir, sub));
  for (const shared of sharedCaches()) {
    fs.mkdirSync(shared.path, { recursive: true });
    fs.symlinkSync(shared.path, path.join(cache, path.basename(shared.path)));
  }
  const [markerName, markerValue] = marker.split('=');
  return {
    dir,
    chromiumDir: path.join(dir, 'chromium'),
    env: {
      XDG_CONFIG_HOME: path.join(dir, 'config'),
      XDG_DATA_HOME: path.join(dir, 'data'),
      XDG_STATE_HOME: path.join(dir, 'state'),
      XDG_CACHE_HOME: cache,
      [markerName ?? 'TAVRO_BENCH_RUN']: markerValue ?? '',
    },
  };
}
