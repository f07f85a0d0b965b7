// Step 1: the hobby. The step's frame: its navigation bar.
import { StepNavigation } from "./step_navigation";
import type { HobbyStepProps } from "./types";

export function HobbyStepForm(props: HobbyStepProps) {
  return <StepNavigation enabled={() => true} on_next={props.on_next} next_label="hobby-step-next" show_previous={false} />;
}
