// Step 3: the location. The step's frame: its navigation bar.
import { StepNavigation } from "./step_navigation";
import type { LocationStepProps } from "./types";

export function LocationStepForm(props: LocationStepProps) {
  return (
    <StepNavigation
      enabled={() => true}
      on_next={props.on_next}
      next_label="location-step-next"
      show_previous={true}
      on_previous={props.on_previous}
      previous_label="location-step-previous"
    />
  );
}
