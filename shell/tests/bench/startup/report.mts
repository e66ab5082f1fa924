// Figures of the runs: medians, ranges, ratios to the floor, and their text tables.
import type { ProgramKey } from './programs.mjs';

export type MetricKey = 'healthMs' | 'mapMs' | 'pssMiB' | 'privateAnonMiB' | 'windowGoneMs' | 'closeMs' | 'lockMs';

// Every ratio is to this program's figure of the same round.
export const REFERENCE: ProgramKey = 'floor';

export interface Metric {
  key: MetricKey;
  title: string;
  unit: string;
  // The ratio to the floor the shell is meant to stay under, where there is one.
  shellTarget?: number;
  // A figure the floor never has (it sends no lock request): printed, never divided.
  withoutRatio?: boolean;
}

export const METRICS: Metric[] = [
  { key: 'healthMs', title: 'exec -> first /api/health request at the server', unit: 'ms', shellTarget: 1.05 },
  { key: 'mapMs', title: 'exec -> window mapped', unit: 'ms', shellTarget: 1.05 },
  { key: 'pssMiB', title: 'memory 2 s after the first /api/health: PSS of the tree', unit: 'MiB', shellTarget: 1.05 },
  {
    key: 'privateAnonMiB',
    title: 'memory 2 s after the first /api/health: private anonymous',
    unit: 'MiB',
    shellTarget: 1.05,
  },
  { key: 'windowGoneMs', title: 'window-manager close -> window gone from the screen', unit: 'ms', shellTarget: 1.05 },
  { key: 'closeMs', title: 'window-manager close -> whole tree gone', unit: 'ms' },
  {
    key: 'lockMs',
    title: "window-manager close -> the page's lock request at the server (runs that sent one)",
    unit: 'ms',
    withoutRatio: true,
  },
];

export type Figures = Partial<Record<MetricKey, number>>;

export interface RoundFigures {
  round: number;
  figures: Partial<Record<ProgramKey, Figures>>;
}

export interface Summary {
  median: number;
  min: number;
  max: number;
  count: number;
}

export function median(values: number[]): number | undefined {
  if (values.length === 0) return undefined;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  const upper = sorted[middle] as number;
  return sorted.length % 2 === 1 ? upper : ((sorted[middle - 1] as number) + upper) / 2;
}

export function summarize(values: number[]): Summary | undefined {
  const mid = median(values);
  if (mid === undefined) return undefined;
  return { median: mid, min: Math.min(...values), max: Math.max(...values), count: values.length };
}

// Ratio of one program's figure to the floor's in the same round; none when either is
// missing (a failed run) or the reference is zero.
export function roundRatios(rounds: RoundFigures[], program: ProgramKey, metric: MetricKey): Array<number | undefined> {
  return rounds.map(({ figures }) => {
    const value = figures[program]?.[metric];
    const reference = figures[REFERENCE]?.[metric];
    if (value === undefined || reference === undefined || reference === 0) return undefined;
    return value / reference;
  });
}

export interface ProgramLabel {
  key: ProgramKey;
  label: string;
}

function cell(value: number | undefined, digits: number, width: number): string {
  return (value === undefined ? '-' : value.toFixed(digits)).padStart(width);
}

export function figureTables(rounds: RoundFigures[], programs: ProgramLabel[]): string[] {
  const lines: string[] = [];
  for (const metric of METRICS) {
    lines.push('', `${metric.title} (${metric.unit})`);
    lines.push(`  ${'program'.padEnd(14)}${'median'.padStart(10)}${'min'.padStart(10)}${'max'.padStart(10)}${'runs'.padStart(7)}`);
    for (const program of programs) {
      const values = rounds.flatMap(({ figures }) => {
        const value = figures[program.key]?.[metric.key];
        return value === undefined ? [] : [value];
      });
      const summary = summarize(values);
      lines.push(
        `  ${program.label.padEnd(14)}${cell(summary?.median, 1, 10)}${cell(summary?.min, 1, 10)}` +
          `${cell(summary?.max, 1, 10)}${String(values.length).padStart(7)}`,
      );
    }
  }
  return lines;
}

const ROUNDS_PER_LINE = 10;

export function ratioTables(rounds: RoundFigures[], programs: ProgramLabel[]): string[] {
  const lines: string[] = [];
  const others = programs.filter((program) => program.key !== REFERENCE);
  const reference = programs.find((program) => program.key === REFERENCE)?.label ?? REFERENCE;
  for (const metric of METRICS.filter((m) => m.withoutRatio !== true)) {
    const target = metric.shellTarget === undefined ? '' : ` (shell target <= ${metric.shellTarget.toFixed(2)})`;
    lines.push('', `${metric.title}${target}`);
    const ratios = new Map(others.map((program) => [program.key, roundRatios(rounds, program.key, metric.key)]));
    for (let first = 0; first < rounds.length; first += ROUNDS_PER_LINE) {
      const chunk = rounds.slice(first, first + ROUNDS_PER_LINE);
      const last = first + ROUNDS_PER_LINE >= rounds.length;
      lines.push(
        `  ${'round'.padEnd(18)}${chunk.map(({ round }) => String(round).padStart(7)).join('')}` +
          (last ? 'median'.padStart(9) : ''),
      );
      for (const program of others) {
        const all = ratios.get(program.key) ?? [];
        const shown = all.slice(first, first + ROUNDS_PER_LINE);
        const present = all.filter((ratio): ratio is number => ratio !== undefined);
        lines.push(
          `  ${`${program.label}/${reference}`.padEnd(18)}${shown.map((ratio) => cell(ratio, 2, 7)).join('')}` +
            (last ? cell(median(present), 2, 9) : ''),
        );
      }
    }
    const shellMedian = median((ratios.get('shell') ?? []).filter((ratio): ratio is number => ratio !== undefined));
    if (metric.shellTarget !== undefined && shellMedian !== undefined) {
      const verdict = shellMedian <= metric.shellTarget ? 'within target' : 'OVER target';
      lines.push(`  shell: median ratio ${shellMedian.toFixed(2)}, target <= ${metric.shellTarget.toFixed(2)}: ${verdict}`);
    }
  }
  return lines;
}

export function summaryJson(
  rounds: RoundFigures[],
  programs: ProgramLabel[],
): Record<string, { figures: Record<string, Summary | null>; ratioToFloor: Record<string, unknown> }> {
  const out: Record<string, { figures: Record<string, Summary | null>; ratioToFloor: Record<string, unknown> }> = {};
  for (const metric of METRICS) {
    const figures: Record<string, Summary | null> = {};
    const ratioToFloor: Record<string, unknown> = {};
    for (const program of programs) {
      const values = rounds.flatMap(({ figures: f }) => {
        const value = f[program.key]?.[metric.key];
        return value === undefined ? [] : [value];
      });
      figures[program.key] = summarize(values) ?? null;
      if (program.key !== REFERENCE && metric.withoutRatio !== true) {
        const perRound = roundRatios(rounds, program.key, metric.key);
        const present = perRound.filter((ratio): ratio is number => ratio !== undefined);
        ratioToFloor[program.key] = {
          perRound: perRound.map((ratio) => ratio ?? null),
          median: median(present) ?? null,
        };
      }
    }
    out[metric.key] = { figures, ratioToFloor };
  }
  return out;
}
