// Step 2: title and description. The step's frame: its navigation bar.
import { StepNavigation } from "./step_navigation";
import type { DescribeStepProps } from "./types";

export function DescribeStepForm(props: DescribeStepProps) {
  return (
    <StepNavigation
      enabled={() => true}
      on_next={props.on_next}
      next_label="describe-step-next"
      show_previous={true}
      on_previous={props.on_previous}
      previous_label="describe-step-previous"
    />
  );
}
