// The finance server origin used inside the desktop shell. It is a build
// setting: the shell's build passes the same value to its content security
// policy, so the two can never disagree.
export const FINANCE_ORIGIN: string =
  import.meta.env.VITE_FINANCE_ORIGIN ?? 'https://finance.tavro.example';
