import { render } from "preact";
import "./styles/fonts.css";
import "./styles/tokens.css";
import "./styles/base.css";
import { ConnectionGate } from "./gate/ConnectionGate";
import { service } from "./service/client";
import { StatusPoller } from "./service/poller";

const root = document.getElementById("root");
if (root) render(<ConnectionGate poller={new StatusPoller(service)} />, root);
