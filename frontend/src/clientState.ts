import { useEffect, useState } from 'preact/hooks';

// One set of values for the whole client, shared by the gate and the main
// screen. Actions read and write it through the store rather than through
// component closures, so an action that finishes late never writes back a
// stale copy of the state.

export type GateState = 'loading' | 'setup' | 'locked' | 'open';
export type ServerStatus = 'checking' | 'online' | 'offline';
export type Tab = 'dashboard' | 'review' | 'reports' | 'security';

/** Server answers are kept as the parsed JSON objects; views read their members defensively. */
export type JsonObject = Record<string, unknown>;

export interface ReportData {
  pnl: JsonObject;
  tb: JsonObject;
  bs: JsonObject;
}

/**
 * A receipt chosen for a transaction whose card was gone when the chooser
 * answered (the client locked while the person was choosing). It waits here,
 * with the transaction it was chosen for, until the next refresh shows
 * whether that transaction still needs review.
 */
export interface HeldReceipt {
  transactionId: string | number;
  /** Counterparty and amount, naming the transaction in the notices. */
  transactionLabel: string;
  file: File;
}

export interface ClientState {
  gateState: GateState;
  serverStatus: ServerStatus;
  pairingCode: string;
  deviceName: string;
  message: string;
  /**
   * The notice names books data (a counterparty, an amount): it goes when the
   * client locks. A notice set without saying so is a plain one.
   */
  messageNamesBooks: boolean;
  busy: boolean;
  activeTab: Tab;
  dashboardData: JsonObject | null;
  reviewItems: JsonObject[];
  categoryList: JsonObject[];
  reportData: ReportData | null;
  deviceId: string;
  heldReceipts: HeldReceipt[];
}

export function initialClientState(deviceName: string, deviceId: string): ClientState {
  return {
    gateState: 'loading',
    serverStatus: 'checking',
    pairingCode: '',
    deviceName,
    message: '',
    messageNamesBooks: false,
    busy: false,
    activeTab: 'dashboard',
    dashboardData: null,
    reviewItems: [],
    categoryList: [],
    reportData: null,
    deviceId,
    heldReceipts: [],
  };
}

type Listener = (state: ClientState) => void;

export class ClientStore {
  private state: ClientState;
  private readonly listeners = new Set<Listener>();

  constructor(initial: ClientState) {
    this.state = initial;
  }

  get(): ClientState {
    return this.state;
  }

  /** Replaces the named members together; listeners see one change. */
  set(patch: Partial<ClientState>): void {
    // Every notice is plain unless its setter marks it, so no action can leave
    // a new plain notice marked as books data or the other way round.
    const plainNotice = 'message' in patch && !('messageNamesBooks' in patch) ? { messageNamesBooks: false } : {};
    this.state = { ...this.state, ...plainNotice, ...patch };
    for (const listener of this.listeners) listener(this.state);
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

/** Redraws the calling component on every change of the store. */
export function useClientState(store: ClientStore): ClientState {
  const [state, setState] = useState(store.get());
  useEffect(() => {
    setState(store.get());
    return store.subscribe(setState);
  }, [store]);
  return state;
}
