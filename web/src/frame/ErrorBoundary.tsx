// Keeps a screen's rendering error inside the screen area; the frame stays usable.
import { Component, type ErrorInfo, type ReactNode } from "react";

interface State {
  error?: Error;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = {};

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("Tandrel render error", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="tn-error-card" role="alert">
        <h2>Tandrel hit a UI error</h2>
        <pre className="tn-error-message">{error.message}</pre>
        <button className="tn-btn" onClick={() => this.setState({ error: undefined })}>
          Try again
        </button>
      </div>
    );
  }
}
