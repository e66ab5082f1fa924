// Figures of the runs: medians, ranges, ratios to MiniBrowser, and their text tables.
import type { ProgramKey } from './programs.mjs';

export type MetricKey = 'healthMs' | 'mapMs' | 'pssMiB' | 'privateAnonMiB' | 'closeMs';

export interface Metric {
  key: MetricKey;
  title: string;
  unit: string;
  // The ratio to MiniBrowser the shell is meant to stay under, where there is one.
  shellTarget?: number;
}

export const METRICS: Metric[] = [
  { key: 'healthMs', title: 'exec -> first /api/health request at the server', unit: 'ms', shellTarget: 0.9 },
  { key: 'mapMs', title: 'exec -> window mapped', unit: 'ms' },
  { key: 'pssMiB', title: 'memory 2 s after the first /api/health: PSS of the tree', unit: 'MiB' },
  {
    key: 'privateAnonMiB',
    title: 'memory 2 s after the first /api/health: private anonymous',
    unit: 'MiB',
    shellTarget: 0.9,
  },
  { key: 'closeMs', title: 'window-manager close -> whole tree gone', unit: 'ms', shellTarget: 1.0 },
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

// Ratio of one program's figure to MiniBrowser's in the same round; none when either is
// missing (a failed run) or the reference is zero.
export function roundRatios(rounds: RoundFigures[], program: ProgramKey, metric: MetricKey): Array<number | undefined> {
  return rounds.map(({ figures }) => {
    const value = figures[program]?.[metric];
    const reference = figures.minibrowser?.[metric];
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
  const others = programs.filter((program) => program.key !== 'minibrowser');
  for (const metric of METRICS) {
    const target = metric.shellTarget === undefined ? '' : ` (shell target <= ${metric.shellTarget.toFixed(1)})`;
    lines.push('', `${metric.title}${target}`);
    const ratios = new Map(others.map((program) => [program.key, roundRatios(rounds, program.key, metric.key)]));
    for (let first = 0; first < rounds.length; first += ROUNDS_PER_LINE) {
      const chunk = rounds.slice(first, first + ROUNDS_PER_LINE);
      const last = first + ROUNDS_PER_LINE >= rounds.length;
      lines.push(
        `  ${'round'.padEnd(14)}${chunk.map(({ round }) => String(round).padStart(7)).join('')}` +
          (last ? 'median'.padStart(9) : ''),
      );
      for (const program of others) {
        const all = ratios.get(program.key) ?? [];
        const shown = all.slice(first, first + ROUNDS_PER_LINE);
        const present = all.filter((ratio): ratio is number => ratio !== undefined);
        lines.push(
          `  ${`${program.label}/MB`.padEnd(14)}${shown.map((ratio) => cell(ratio, 2, 7)).join('')}` +
            (last ? cell(median(present), 2, 9) : ''),
        );
      }
    }
  }
  return lines;
}

export function summaryJson(
  rounds: RoundFigures[],
  programs: ProgramLabel[],
): Record<string, { figures: Record<string, Summary | null>; ratioToMiniBrowser: Record<string, unknown> }> {
  const out: Record<string, { figures: Record<string, Summary | null>; ratioToMiniBrowser: Record<string, unknown> }> = {};
  for (const metric of METRICS) {
    const figures: Record<string, Summary | null> = {};
    const ratioToMiniBrowser: Record<string, unknown> = {};
    for (const program of programs) {
      const values = rounds.flatMap(({ figures: f }) => {
        const value = f[program.key]?.[metric.key];
        return value === undefined ? [] : [value];
      });
      figures[program.key] = summarize(values) ?? null;
      if (program.key !== 'minibrowser') {
        const perRound = roundRatios(rounds, program.key, metric.key);
        const present = perRound.filter((ratio): ratio is number => ratio !== undefined);
        ratioToMiniBrowser[program.key] = {
          perRound: perRound.map((ratio) => ratio ?? null),
          median: median(present) ?? null,
        };
      }
    }
    out[metric.key] = { figures, ratioToMiniBrowser };
  }
  return out;
}
